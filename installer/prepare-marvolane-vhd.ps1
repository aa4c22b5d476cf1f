<#
.SYNOPSIS
    Creates the Marvolane vault disk image, attaches it and formats one NTFS volume on it.

.DESCRIPTION
    Marvolane starts this script with administrator approval from its Container Prep dialog.
    An existing image is never overwritten, and only an image that was never initialised (one
    whose creation was cut short) is formatted: any other may hold a vault. The volume gets a
    drive letter and the folder MarvolaneVault.securecontainer\payload, where the vault lives
    while the image is attached.

    Exit status: 0 when the image was created and attached, 1 on any failure (the reason is
    written to standard error), 2 when the arguments are refused.

.PARAMETER VhdPath
    Full path of the image; it must end with .vhd or .vhdx.

.PARAMETER SizeGb
    Largest size of the image in gigabytes (1 to 512). The image grows as it fills.
#>
[CmdletBinding()]
param(
    [string]$VhdPath = '',
    [string]$SizeGb = '8'
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot 'marvolane-vhd-common.ps1')

try {
    $image = Get-VaultImageArgument $VhdPath
    $size = 0
    if (-not [int]::TryParse($SizeGb.Trim(), [ref]$size) -or $size -lt 1 -or $size -gt 512) {
        [Console]::Error.WriteLine('SizeGb must be a whole number from 1 to 512')
        exit 2
    }

    $folder = Split-Path -Parent $image
    if (-not (Test-Path -LiteralPath $folder -PathType Container)) {
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
    }
    $created = $false
    if (-not (Test-Path -LiteralPath $image)) {
        if (Get-Command -Name New-VHD -ErrorAction SilentlyContinue) {
            New-VHD -Path $image -SizeBytes ([int64]$size * 1GB) -Dynamic | Out-Null
        } else {
            # Without the Hyper-V module diskpart creates the image. Windows paths cannot hold a
            # double quote, so the quoted path below cannot break out of its argument.
            $commands = New-TemporaryFile
            try {
                $megabytes = [int64]$size * 1024
                Set-Content -LiteralPath $commands.FullName -Encoding ASCII -Value "create vdisk file=`"$image`" maximum=$megabytes type=expandable"
                $output = & diskpart.exe /s $commands.FullName 2>&1
                if ($LASTEXITCODE -ne 0) { throw "diskpart could not create the image (exit code $LASTEXITCODE): $output" }
            } finally {
                Remove-Item -LiteralPath $commands.FullName -Force -ErrorAction SilentlyContinue
            }
        }
        $created = $true
    }

    $wasAttached = (Get-DiskImage -ImagePath $image).Attached
    if (-not $wasAttached) { Mount-DiskImage -ImagePath $image | Out-Null }
    $disk = Get-DiskImage -ImagePath $image | Get-Disk
    if ($disk.PartitionStyle -ne 'RAW') {
        # An image that was ever initialised may hold a vault: it is never formatted here. (A
        # creation cut short before this point leaves a RAW image, which a second run finishes.)
        if (-not $wasAttached -and -not $created) { Dismount-DiskImage -ImagePath $image | Out-Null }
        throw "An image with a volume already exists at $image; it is left as it is. Mount it instead."
    }
    Initialize-Disk -Number $disk.Number -PartitionStyle GPT | Out-Null
    $partition = New-Partition -DiskNumber $disk.Number -UseMaximumSize -AssignDriveLetter
    Format-Volume -Partition $partition -FileSystem NTFS -NewFileSystemLabel 'MarvolaneVault' -Confirm:$false | Out-Null
    $letter = Get-DriveLetterOf (Get-Partition -DiskNumber $disk.Number -PartitionNumber $partition.PartitionNumber)
    if (-not $letter) { throw 'The new volume received no drive letter.' }
    New-VaultFolder $letter
    Write-Output ('Created and attached {0} as {1}:' -f $image, $letter)
    exit 0
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
